import { useEffect, useState, type FormEvent } from "react";
import { Link, useNavigate } from "react-router";
import { api } from "../../lib/api";
import { ApiError } from "../../lib/transport";
import { Button, TextField } from "../../components/kit";
import { AuthFrame, ErrorLine, Outcome } from "./AuthFrame";

export function signupMessage(e: unknown): string {
  if (!(e instanceof ApiError)) return "Something went wrong. Please try again.";
  switch (e.status) {
    case 409:
      return "An account with that email already exists.";
    case 429:
      return "Too many attempts. Please try again later.";
    case 404:
      return "Sign-ups are currently closed.";
    case 400:
      return e.message || "Please check your details.";
    default:
      return "Something went wrong. Please try again.";
  }
}

export function SignupPage() {
  const navigate = useNavigate();
  const [verify, setVerify] = useState(true);
  const [name, setName] = useState("");
  const [email, setEmail] = useState("");
  const [whatsapp, setWhatsapp] = useState("");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [done, setDone] = useState(false);

  useEffect(() => {
    let live = true;
    api.publicConfig().then(
      (c) => {
        if (!live) return;
        if (c?.signup_enabled === false) navigate("/login", { replace: true });
        else setVerify(c?.email_verification_required !== false);
      },
      () => live && navigate("/login", { replace: true }),
    );
    return () => {
      live = false;
    };
  }, [navigate]);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    setError("");
    setBusy(true);
    try {
      await api.signup({ name, email, password, whatsapp });
      setDone(true);
    } catch (err) {
      setError(signupMessage(err));
    } finally {
      setBusy(false);
    }
  };

  if (done) {
    return (
      <AuthFrame>
        {verify ? (
          <Outcome heading="CHECK YOUR EMAIL" action="Go to login" to="/login">
            We sent a verification link to <strong className="text-fg">{email}</strong>. Click it to activate your account, then log in.
          </Outcome>
        ) : (
          <Outcome heading="ACCOUNT CREATED" action="Log in now" to="/login">
            Your workspace <strong className="text-fg">{email}</strong> is ready. You can log in now.
          </Outcome>
        )}
      </AuthFrame>
    );
  }

  return (
    <AuthFrame subtitle="Create your workspace">
      <form className="flex flex-col gap-4" onSubmit={submit}>
        <div className="flex flex-col gap-1">
          <TextField label="Brand / workspace name" value={name} onChange={setName} placeholder="Acme Studios" autoComplete="organization" required />
          <p className="text-xs text-muted">Your workspace is created from this name.</p>
        </div>
        <TextField label="Email" type="email" value={email} onChange={setEmail} autoComplete="email" required />
        <div className="flex flex-col gap-1">
          <TextField label="WhatsApp (emergency contact)" type="tel" value={whatsapp} onChange={setWhatsapp} placeholder="447700900123" required />
          <p className="text-xs text-muted">International format with country code, no + or spaces. Pakistan 923xxxxxxxxx, India 91xxxxxxxxxx.</p>
        </div>
        <TextField label="Password" type="password" value={password} onChange={setPassword} autoComplete="new-password" required />
        <ErrorLine message={error} />
        <Button type="submit" disabled={busy || !name || !email || !password} className="py-2.5">
          {busy ? "CREATING…" : "CREATE ACCOUNT"}
        </Button>
        <p className="text-center text-sm text-muted">
          Already have an account?{" "}
          <Link to="/login" className="text-accent hover:underline">
            Log in
          </Link>
        </p>
      </form>
    </AuthFrame>
  );
}
