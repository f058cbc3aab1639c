import { useEffect, useRef, useState } from "react";
import { useSearchParams } from "react-router";
import { api } from "../../lib/api";
import { AuthFrame, Outcome } from "./AuthFrame";

export function VerifyEmailPage() {
  const [params] = useSearchParams();
  const token = params.get("token") ?? "";
  const [state, setState] = useState<"verifying" | "ok" | "invalid">(token ? "verifying" : "invalid");
  const called = useRef(false);
  useEffect(() => {
    if (!token || called.current) return;
    called.current = true;
    api.verifyEmail(token).then(
      () => setState("ok"),
      () => setState("invalid"),
    );
  }, [token]);
  return (
    <AuthFrame>
      {state === "verifying" && (
        <div className="flex flex-col items-center gap-3 text-center">
          <h1 className="font-mono text-xl font-bold tracking-widest">VERIFYING…</h1>
          <p className="text-sm text-muted">Verifying your email address…</p>
        </div>
      )}
      {state === "ok" && (
        <Outcome heading="EMAIL VERIFIED" action="Go to login" to="/login">
          Email verified - you can now log in.
        </Outcome>
      )}
      {state === "invalid" && (
        <Outcome heading="LINK INVALID" action="Sign up" to="/signup">
          This link is invalid or expired. You can sign up again.
        </Outcome>
      )}
    </AuthFrame>
  );
}
