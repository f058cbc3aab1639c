import { useEffect, useState, type FormEvent } from "react";
import { Link, useNavigate, useSearchParams } from "react-router";
import { api } from "../../lib/api";
import { ApiError } from "../../lib/transport";
import { CHALLENGE_NOTE, signInWithChallenge } from "../../lib/challenge";
import { useAuth } from "../../session/auth";
import { Button, TextField } from "../../components/kit";
import { NotificationBanner, type Notice } from "../../components/notifications";
import { AuthFrame, ErrorLine } from "./AuthFrame";

// Only dashboard paths are followed after sign-in.
export function loginTarget(next: string | null): string {
  return next && next.startsWith("/app") ? next : "/app";
}

export function digitsOnly(s: string, max = 6): string {
  return s.replace(/\D/g, "").slice(0, max);
}

export function LoginPage() {
  const { login, maintenance } = useAuth();
  const navigate = useNavigate();
  const [params] = useSearchParams();
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [code, setCode] = useState("");
  const [showCode, setShowCode] = useState(false);
  const [hint, setHint] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [checking, setChecking] = useState(false);
  const [notices, setNotices] = useState<Notice[]>([]);

  useEffect(() => {
    api.publicNotifications().then(
      (l) => setNotices(Array.isArray(l) ? l : []),
      () => setNotices([]),
    );
  }, []);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    setError("");
    setBusy(true);
    try {
      await signInWithChallenge((proof) => login(email, password, code.trim() || undefined, proof), setChecking);
      navigate(loginTarget(params.get("next")));
    } catch (err) {
      const code = err instanceof ApiError ? err.code : "";
      if (code === "totp_required") {
        setShowCode(true);
        setHint("Enter the 6-digit code from your authenticator app.");
      } else if (code === "invalid_totp") {
        setShowCode(true);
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
    <AuthFrame subtitle="Transcode · Stream · Control">
      {notices.length > 0 && (
        <div className="mb-4">
          <NotificationBanner notices={notices} />
        </div>
      )}
      <form className="flex flex-col gap-4" onSubmit={submit}>
        <TextField label="Email" type="email" value={email} onChange={setEmail} autoComplete="email" required />
        <div className="flex flex-col gap-1">
          <TextField label="Password" type="password" value={password} onChange={setPassword} autoComplete="current-password" placeholder="••••••••" required />
          <Link to="/forgot-password" className="self-end text-xs text-accent hover:underline">
            Forgot password?
          </Link>
        </div>
        {showCode && (
          <div className="flex flex-col gap-1">
            {hint && <p className="text-sm text-warn">{hint}</p>}
            <TextField label="2FA code" value={code} onChange={(v) => setCode(digitsOnly(v))} placeholder="123456" autoComplete="one-time-code" inputMode="numeric" />
            <p className="text-xs text-muted">Lost your device? Contact your administrator to reset 2FA.</p>
          </div>
        )}
        {maintenance && (
          <p className="rounded-md border border-warn/50 bg-warn/10 px-3 py-2 text-sm text-warn">
            ▲ Under maintenance <span className="text-fg">{maintenance}</span>
          </p>
        )}
        {checking && (
          <p role="status" className="text-sm text-muted">
            {CHALLENGE_NOTE}
          </p>
        )}
        <ErrorLine message={error} />
        <Button type="submit" disabled={busy} className="py-2.5">
          {busy ? "AUTHENTICATING…" : "AUTHENTICATE"}
        </Button>
        <p className="text-center text-sm text-muted">
          Don't have an account?{" "}
          <Link to="/signup" className="text-accent hover:underline">
            Create an account
          </Link>
        </p>
      </form>
    </AuthFrame>
  );
}
