// The two-factor code field keeps digits only, at most six.
export const codeDigits = (s: string) => s.replace(/\D/g, "").slice(0, 6);
export const codeReady = (s: string) => /^\d{6}$/.test(s);

// The password form's own checks before the server is asked.
export function passwordProblem(next: string, confirm: string): string | null {
  if (next.length < 8) return "New password must be at least 8 characters";
  if (next !== confirm) return "Passwords do not match";
  return null;
}
