#pragma once
// What the running client answers on its control socket, and the state of the session it
// reports. Requests are JSON objects with a "cmd" member; answers carry "ok" and, on failure,
// "error" with a message for the user.
#include <string>

// The session as the control socket sees it. Until the drive is mounted only "status" is
// answered (the core is still starting); "stop" then ends the session.
void ControlSession_SetStarting(const std::string& user, const std::string& accessPoint,
                                const std::string& mountPoint);
void ControlSession_SetMounted(const std::string& mountPoint);
void ControlSession_SetStopping();

// Answers one request line (never throws; malformed and unknown requests get an error answer).
// *hold is set for "stop": the connection stays open until the process ends.
std::string HandleControlRequest(const std::string& line, bool* hold);

// Turns a path given to a command into a path of the drive: a path inside the mount point is
// taken relative to it; any other absolute path that does not exist on this computer is a
// cloud path. Refused (false, *why): relative paths, paths of this computer outside the drive,
// names the drive never shows, NUL bytes, over-long paths. "." and ".." are resolved first.
bool ControlCloudPath(const std::string& given, const std::string& mountPoint, std::string* cloud,
                      std::string* why);
