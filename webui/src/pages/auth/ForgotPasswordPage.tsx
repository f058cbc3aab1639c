import { useState, type FormEvent } from "react";
import { Link } from "react-router";
import { api } from "../../lib/api";
import { Button, TextField } from "../../components/kit";
import { AuthFrame, Outcome } from "./AuthFrame";

export function ForgotPasswordPage() {
  const [email, setEmail] = useState("");
  const [busy, setBusy] = useState(false);
  const [sent, setSent] = useState(false);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    setBusy(true);
    try {
      await api.forgotPassword(email);
    } catch {
      // the same answer either way, so no address is revealed
    }
    setBusy(false);
    setSent(true);
  };
  if (sent) {
    return (
      <AuthFrame>
        <Outcome heading="CHECK YOUR EMAIL" action="Back to login" to="/login">
          If that email is registered, a reset link has been sent. The link expires in 1 hour.
        </Outcome>
      </AuthFrame>
    );
  }
  return (
    <AuthFrame subtitle="Reset your password">
      <form className="flex flex-col gap-4" onSubmit={submit}>
        <p className="text-sm text-muted">Enter your account email and we'll send you a link to reset your password.</p>
        <TextField label="Email" type="email" value={email} onChange={setEmail} autoComplete="email" required />
        <Button type="submit" disabled={busy || !email} className="py-2.5">
          {busy ? "SENDING…" : "SEND RESET LINK"}
        </Button>
        <p className="text-center text-sm text-muted">
          Remembered it?{" "}
          <Link to="/login" className="text-accent hover:underline">
            Back to login
          </Link>
        </p>
      </form>
    </AuthFrame>
  );
}
