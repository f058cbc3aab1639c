// The operator sign-in: e-mail and password, then the authenticator code
// when the operator has two-factor on, and a security check the browser
// solves when the account has seen many failed attempts.
import { useState, type FormEvent } from "react";
import { useNavigate } from "react-router";
import { Button, Logo, TextField } from "../components/kit";
import { ErrorLine } from "../pages/auth/AuthFrame";
import { digitsOnly } from "../pages/auth/LoginPage";
import { ApiError } from "../lib/transport";
import { CHALLENGE_NOTE, signInWithChallenge } from "../lib/challenge";
import { usePlatformAuth } from "./session";

export function PlatformLoginPage() {
  const { login } = usePlatformAuth();
  const navigate = useNavigate();
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [code, setCode] = useState("");
  const [hint, setHint] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [checking, setChecking] = useState(false);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    setError("");
    setBusy(true);
    try {
      await signInWithChallenge((proof) => login(email, password, code.trim() || undefined, proof), setChecking);
      navigate("/platform/dashboard");
    } catch (err) {
      const m = err instanceof Error ? err.message : "authentication failed";
      const why = err instanceof ApiError ? err.code : m;
      if (why === "totp_required") setHint("Enter the 6-digit code from your authenticator app.");
      else if (why === "invalid_totp") setHint("That code didn't match. Try the current code.");
      else setError(m);
    } finally {
      setBusy(false);
    }
  };

  return (
    <main className="mx-auto flex min-h-screen w-full max-w-md flex-col justify-center gap-6 px-4 py-10">
      <form className="flex flex-col gap-4 rounded-lg border border-line bg-surface p-6" onSubmit={submit} aria-labelledby="platform-login-title">
        <div className="flex flex-col items-center gap-2">
          <h1 id="platform-login-title">
            <Logo height={36} />
          </h1>
          <span className="rounded border border-accent px-2 py-0.5 font-mono text-xs tracking-widest text-accent">PLATFORM CONSOLE</span>
          <p className="text-sm text-muted">Super-Admin Access</p>
        </div>
        <TextField label="Email" type="email" value={email} onChange={setEmail} autoComplete="email" required />
        <TextField label="Password" type="password" value={password} onChange={setPassword} autoComplete="current-password" placeholder="••••••••" required />
        {hint && (
          <div className="flex flex-col gap-1">
            <p className="text-sm text-warn">{hint}</p>
            <TextField label="2FA code" value={code} onChange={(v) => setCode(digitsOnly(v))} placeholder="123456" autoComplete="one-time-code" inputMode="numeric" />
          </div>
        )}
        {checking && (
          <p role="status" className="text-sm text-muted">
            {CHALLENGE_NOTE}
          </p>
        )}
        <ErrorLine message={error} />
        <Button type="submit" disabled={busy} className="py-2.5">
          {busy ? "AUTHENTICATING…" : "PLATFORM LOGIN"}
        </Button>
      </form>
    </main>
  );
}
