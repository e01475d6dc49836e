#pragma once
// Base of every reference-counted component that crosses a component boundary (JSON trees,
// connections, the open-handle table). The count starts at 1; the last Release destroys.
#include "core/os/OS.h"

class WOSComponentInterface {
public:
    // Runs the destructor and frees the object.
    virtual void Destroy() = 0;

    LONG AddRef() { return InterlockedIncrement(&m_refCount); }
    // Atomic, so a component may be released from another thread than the one that built it.
    LONG Release() {
        LONG left = InterlockedDecrement(&m_refCount);
        if (left == 0) Destroy();
        return left;
    }

protected:
    WOSComponentInterface() = default;
    virtual ~WOSComponentInterface() = default;
    WOSComponentInterface(const WOSComponentInterface&) = delete;
    WOSComponentInterface& operator=(const WOSComponentInterface&) = delete;

private:
    volatile LONG m_refCount = 1;
};
