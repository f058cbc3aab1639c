import { describe, expect, it } from "vitest";
import { errorSentence } from "../../src/lib/errors";

describe("error sentences", () => {
  it.each([
    // Codes the console meets become their sentence.
    ["email_not_verified", 403, "Please verify your email address first: open the link in the message we sent you."],
    ["stream_not_enabled", 403, "Video is not enabled for this workspace yet."],
    ["ERR_STREAM_NOT_ENABLED: stream is not enabled for this tenant", 403, "Video is not enabled for this workspace yet."],
    ["ERR_STORAGE_QUOTA_EXCEEDED: storage quota exceeded: the upload does not fit", 413,
      "This upload does not fit in your storage. Delete files or upgrade your plan."],
    // An unknown code is never shown: the status says what happened.
    ["some_new_code", 403, "You don't have permission to do that."],
    ["ERR_SOMETHING: detail", 409, "That did not work. Please check and try again."],
    ["internal_error", 500, "The server could not do that right now. Please try again shortly."],
    ["", 404, "That could not be found."],
    // A server message that is already words passes through as a sentence.
    ["profile not found", 400, "Profile not found."],
    ["transcoding is unavailable: no online transcode worker", 503, "Transcoding is unavailable: no online transcode worker."],
    ["Done already!", 409, "Done already!"],
  ])("%s (%i) reads %s", (code, status, want) => {
    expect(errorSentence(code, status)).toBe(want);
  });
  it.each([
    // The answer's reason beside its code is shown, unless the code has a sentence of its own.
    ["pull failed", 502, "That address is not allowed: links to private addresses cannot be imported.", "That address is not allowed: links to private addresses cannot be imported."],
    ["no_writable_storage", 503, "no writable storage node available", "No writable storage node available."],
    ["stream_not_enabled", 403, "stream is off", "Video is not enabled for this workspace yet."],
  ])("%s (%i) with the reason %s reads %s", (code, status, reason, want) => {
    expect(errorSentence(code, status, reason)).toBe(want);
  });
});
