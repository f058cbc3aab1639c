// Uploads a file with tus-js-client, drops the connection mid-chunk, then
// resumes from the server's offset and finishes; then resumes the finished
// upload once more, as a client that lost the last answer would, which must
// send nothing. Prints one JSON line.
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';

const [modules, endpoint, token, file] = process.argv.slice(2);
const require = createRequire(path.join(modules, 'noop.js'));
const tus = require('tus-js-client');
const data = fs.readFileSync(file);
const common = {
  endpoint,
  chunkSize: 256 * 1024,
  retryDelays: [0, 100, 300, 1000],
  headers: { Authorization: 'Bearer ' + token },
  metadata: { filename: path.basename(file), filetype: 'video/mp4' },
};

function first() {
  return new Promise((resolve, reject) => {
    let aborted = false;
    const up = new tus.Upload(data, {
      ...common,
      onProgress(sent) {
        // Past the third chunk, in the middle of a PATCH body.
        if (!aborted && sent > 3 * 256 * 1024 + 100 * 1024) {
          aborted = true;
          up.abort(false).then(() => resolve(up.url), reject);
        }
      },
      onError: reject,
      onSuccess: () => reject(new Error('finished before the abort')),
    });
    up.start();
  });
}

function resume(url) {
  return new Promise((resolve, reject) => {
    let from = -1;
    const up = new tus.Upload(data, {
      ...common,
      uploadUrl: url,
      onAfterResponse(req, res) {
        if (from < 0 && req.getMethod() === 'HEAD') from = Number(res.getHeader('Upload-Offset'));
      },
      onError: reject,
      onSuccess: () => resolve({ url: up.url, resumedFrom: from }),
    });
    up.start();
  });
}

// Resumes a finished upload: HEAD says everything arrived.
function again(url) {
  return new Promise((resolve, reject) => {
    let patches = 0;
    const up = new tus.Upload(data, {
      ...common,
      uploadUrl: url,
      onBeforeRequest(req) {
        if (req.getMethod() === 'PATCH') patches++;
      },
      onError: reject,
      onSuccess: () => resolve(patches),
    });
    up.start();
  });
}

try {
  const url = await first();
  await new Promise((r) => setTimeout(r, 200));
  const out = await resume(url);
  // The completion task has handed the upload over by now or shortly.
  await new Promise((r) => setTimeout(r, 300));
  const againPatches = await again(out.url);
  console.log(JSON.stringify({ ...out, size: data.length, againPatches }));
} catch (e) {
  console.error('upload failed:', e && e.message ? e.message : e);
  process.exit(1);
}
