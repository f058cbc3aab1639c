import { useState, type FormEvent } from "react";
import { Link, useSearchParams } from "react-router";
import { api } from "../../lib/api";
import { ApiError } from "../../lib/transport";
import { Button, TextField } from "../../components/kit";
import { AuthFrame, ErrorLine, Outcome } from "./AuthFrame";

export function resetCheck(token: string, password: string, confirm: string): string {
  if (!token) return "This reset link is missing its token.";
  if (password.length < 8) return "Password must be at least 8 characters.";
  if (password !== confirm) return "Passwords do not match.";
  return "";
}

export function resetMessage(e: unknown): string {
  if (e instanceof ApiError) {
    if (e.status === 410) return "This link was already used. Request a new one.";
    if (e.status === 400) return e.message || "This link is invalid or expired.";
    if (e.status === 429) return "Too many attempts. Please try again later.";
  }
  return "Something went wrong. Please try again.";
}

export function ResetPasswordPage() {
  const [params] = useSearchParams();
  const token = params.get("token") ?? "";
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [done, setDone] = useState(false);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    const bad = resetCheck(token, password, confirm);
    if (bad) {
      setError(bad);
      return;
    }
    setError("");
    setBusy(true);
    try {
      await api.resetPassword(token, password);
      setDone(true);
    } catch (err) {
      setError(resetMessage(err));
    } finally {
      setBusy(false);
    }
  };
  if (done) {
    return (
      <AuthFrame>
        <Outcome heading="PASSWORD RESET" action="Go to login" to="/login">
          Your password has been reset - you can now log in.
        </Outcome>
      </AuthFrame>
    );
  }
  return (
    <AuthFrame subtitle="Choose a new password">
      <form className="flex flex-col gap-4" onSubmit={submit}>
        <TextField label="New password" type="password" value={password} onChange={setPassword} autoComplete="new-password" required />
        <TextField label="Confirm password" type="password" value={confirm} onChange={setConfirm} autoComplete="new-password" required />
        <ErrorLine message={error} />
        <Button type="submit" disabled={busy || !password || !confirm} className="py-2.5">
          {busy ? "RESETTING…" : "RESET PASSWORD"}
        </Button>
        <Link to="/login" className="text-center text-sm text-accent hover:underline">
          Back to login
        </Link>
      </form>
    </AuthFrame>
  );
}
