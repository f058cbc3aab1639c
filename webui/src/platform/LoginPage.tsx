// The operator sign-in: e-mail and password, then the authenticator code when
// the operator has two-factor on. The session is the operator cookie the
// answer sets; afterwards only operator paths are followed.
import { useState, type FormEvent } from "react";
import { useNavigate, useSearchParams } from "react-router";
import { api } from "../lib/api";
import { ApiError } from "../lib/transport";
import { Button, TextField } from "../components/kit";
import { AuthFrame, ErrorLine } from "../pages/auth/AuthFrame";
import { digitsOnly } from "../pages/auth/LoginPage";

export function platformTarget(next: string | null): string {
  return next && next.startsWith("/platform/") && !next.startsWith("/platform/login") ? next : "/platform/dashboard";
}

export function PlatformLoginPage() {
  const navigate = useNavigate();
  const [params] = useSearchParams();
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [code, setCode] = useState("");
  const [showCode, setShowCode] = useState(false);
  const [hint, setHint] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    setError("");
    setBusy(true);
    try {
      await api.platformLogin(email, password, code.trim());
      navigate(platformTarget(params.get("next")), { replace: true });
    } catch (err) {
      const why = err instanceof ApiError ? err.code : "";
      if (why === "totp_required") {
        setShowCode(true);
        setHint("Enter the 6-digit code from your authenticator app.");
      } else if (why === "invalid_totp") {
        setShowCode(true);
        setCode("");
        setHint("That code didn't match. Try the current code.");
      } else {
        setHint("");
        setError(err instanceof Error ? err.message : "Sign-in failed. Please try again.");
      }
    } finally {
      setBusy(false);
    }
  };

  return (
    <AuthFrame subtitle="Operator console">
      <form className="flex flex-col gap-4" onSubmit={submit} aria-label="Operator sign-in">
        <TextField label="Email" type="email" value={email} onChange={setEmail} autoComplete="username" required />
        <TextField label="Password" type="password" value={password} onChange={setPassword} autoComplete="current-password" placeholder="••••••••" required />
        {showCode && (
          <div className="flex flex-col gap-1">
            {hint && <p className="text-sm text-warn">{hint}</p>}
            <TextField label="2FA code" value={code} onChange={(v) => setCode(digitsOnly(v))} placeholder="123456" autoComplete="one-time-code" inputMode="numeric" />
            <p className="text-xs text-muted">Lost your device? Another operator can reset it with the command line.</p>
          </div>
        )}
        <ErrorLine message={error} />
        <Button type="submit" disabled={busy} className="py-2.5">
          {busy ? "AUTHENTICATING…" : "SIGN IN"}
        </Button>
      </form>
    </AuthFrame>
  );
}
