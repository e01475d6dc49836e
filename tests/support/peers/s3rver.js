// Starts the S3-compatible peer for the back-end tests on loopback and prints one line,
// "s3rver listening on PORT", once it serves. Ends on SIGTERM.
//   node s3rver.js PEERS_DIR DATA_DIR
'use strict';
const fs = require('fs');
const path = require('path');
const S3rver = require(path.join(process.argv[2], 'node_modules', '@20minutes', 's3rver'));

const server = new S3rver({
  address: '127.0.0.1',
  port: 0,
  silent: true,
  directory: process.argv[3],
  configureBuckets: [],
});
// AbortMultipartUpload, which this peer lacks. The request passes the peer's own signature
// check first (a valid one then ends in MethodNotAllowed); only then is the upload and every
// part sent for it dropped, and 204 answered, as S3 does.
server.middleware.splice(server.middleware.length - 1, 0, async (ctx, next) => {
  const abort = ctx.method === 'DELETE' && typeof ctx.query.uploadId === 'string';
  try {
    await next();
  } catch (err) {
    if (!abort || err.code !== 'MethodNotAllowed') throw err;
    const bucket = decodeURIComponent(ctx.path.split('/')[1] || '');
    const id = ctx.query.uploadId;
    const uploads = ctx.store.getResourcePath(bucket, undefined, 'uploads');
    const dir = path.join(uploads, id);
    if (!/^[0-9a-f]+$/.test(id) || !fs.existsSync(dir)) {
      ctx.status = 404;
      ctx.body = '';
      return;
    }
    fs.rmSync(dir, { recursive: true, force: true });
    ctx.status = 204;
    ctx.body = null;
  }
});
server.run().then(
  (address) => console.log(`s3rver listening on ${address.port}`),
  (err) => {
    console.error(err);
    process.exit(1);
  },
);
process.on('SIGTERM', () => server.close().then(() => process.exit(0)));
