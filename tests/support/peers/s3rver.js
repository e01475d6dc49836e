// Starts the S3-compatible peer for the back-end tests on loopback and prints one line,
// "s3rver listening on PORT", once it serves. Ends on SIGTERM.
//   node s3rver.js PEERS_DIR DATA_DIR
'use strict';
const path = require('path');
const S3rver = require(path.join(process.argv[2], 'node_modules', '@20minutes', 's3rver'));

const server = new S3rver({
  address: '127.0.0.1',
  port: 0,
  silent: true,
  directory: process.argv[3],
  configureBuckets: [],
});
server.run().then(
  (address) => console.log(`s3rver listening on ${address.port}`),
  (err) => {
    console.error(err);
    process.exit(1);
  },
);
process.on('SIGTERM', () => server.close().then(() => process.exit(0)));
