// The sentences people read for the error codes the API answers with. One
// map for the whole console: the transport turns every failed call's code
// into its sentence, so no page shows "email_not_verified" or "ERR_...".
const sentences: Record<string, string> = {
  email_not_verified: "Please verify your email address first: open the link in the message we sent you.",
  totp_required: "Enter the 6-digit code from your authenticator app.",
  invalid_totp: "That code didn't match. Try the current code from your authenticator app.",
  "invalid credentials": "The email address or password is not right.",
  "account is not active": "This account is not active. Please contact your workspace owner.",
  unauthorized: "Your session has ended. Please sign in again.",
  "no tenant": "Your session has ended. Please sign in again.",
  forbidden: "You don't have permission to do that.",
  stream_not_enabled: "Video is not enabled for this workspace yet.",
  ERR_STREAM_NOT_ENABLED: "Video is not enabled for this workspace yet.",
  "stream is not enabled for this tenant": "Video is not enabled for this workspace yet.",
  live_not_enabled: "Live streaming is not enabled for this workspace.",
  webhooks_not_enabled: "Webhooks are not enabled for this workspace.",
  custom_domain_not_enabled: "Custom domains are not enabled for this workspace.",
  "storage quota exceeded": "Your storage is full. Delete files or upgrade your plan.",
  ERR_STORAGE_QUOTA_EXCEEDED: "This upload does not fit in your storage. Delete files or upgrade your plan.",
  "transcode quota exceeded for this billing period": "This month's transcoding minutes are used up.",
  "invalid or expired link": "This link is invalid or has expired.",
  "that workspace slug is taken": "That workspace address is taken. Try another one.",
  "rate limit exceeded": "Too many requests. Please wait a moment and try again.",
  "too many attempts, try again later": "Too many attempts. Please wait a moment and try again.",
  challenge_required: "The security check did not go through. Please try again.",
};

const byStatus: Record<number, string> = {
  401: "Your session has ended. Please sign in again.",
  403: "You don't have permission to do that.",
  404: "That could not be found.",
  413: "That is too large.",
  429: "Too many requests. Please wait a moment and try again.",
};

// A code: snake_case words or an upper-case ERR_ name, never meant for people.
const isCode = (s: string) => /^[a-z0-9]+(_[a-z0-9]+)+$/.test(s) || /^ERR_[A-Z0-9_]+$/.test(s);

const asSentence = (text: string) => {
  const s = text.charAt(0).toUpperCase() + text.slice(1);
  return /[.!?]$/.test(s) ? s : s + ".";
};

// What to show for an API failure with this code (or message) and status.
// Messages the server words as sentences pass through, capitalised; so does
// the answer's own `message` (the reason beside its code) unless the console
// has a sentence for the code.
export function errorSentence(code: string, status: number, message = ""): string {
  const known = sentences[code];
  if (known) return known;
  // Upload answers carry "ERR_CODE: message".
  const colon = /^(ERR_[A-Z0-9_]+): /.exec(code);
  if (colon && sentences[colon[1]]) return sentences[colon[1]];
  if (message) return asSentence(message);
  if (!code || isCode(code) || colon) {
    if (status >= 500) return "The server could not do that right now. Please try again shortly.";
    return byStatus[status] ?? "That did not work. Please check and try again.";
  }
  return asSentence(code);
}
