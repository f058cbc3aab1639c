import { useEffect, useState } from "react";
import { QRCodeSVG } from "qrcode.react";
import { Button, Panel } from "../../components/kit";
import { useToast } from "../../components/toast";
import { failureText } from "../../lib/failure";
import { ApiError } from "../../lib/transport";
import { codeDigits, codeReady } from "./code";
import type { TotpEnrollment, TotpStatus } from "../../lib/views";

export interface TwoFactorOps {
  status: () => Promise<TotpStatus>;
  enroll: () => Promise<TotpEnrollment>;
  confirm: (code: string) => Promise<unknown>;
  disable: (code: string) => Promise<unknown>;
}

const inputCls = "w-40 rounded-md border border-line bg-bg px-3 py-2 font-mono text-sm tracking-widest text-fg outline-none focus:border-accent";

export function TwoFactorPanel({ ops }: { ops: TwoFactorOps }) {
  const toast = useToast();
  const [enabled, setEnabled] = useState<boolean | undefined>();
  const [enrol, setEnrol] = useState<{ secret: string; uri: string } | null>(null);
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    ops.status().then(
      (r) => setEnabled(!!r?.enabled),
      () => setEnabled(undefined),
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // The message is already a sentence; the server's own code tells a wrong code apart.
  const wrong = (e: unknown, fallback: string) => {
    const code = e instanceof ApiError ? e.code : "";
    toast({ kind: "fail", message: code === "invalid_totp" ? "That code didn't match" : failureText(e, fallback) });
  };
  const start = async () => {
    setBusy(true);
    try {
      const r = await ops.enroll();
      setEnrol({ secret: String(r?.secret ?? ""), uri: String(r?.uri ?? "") });
      setCode("");
    } catch (e) {
      toast({ kind: "fail", message: failureText(e, "could not start 2FA setup") });
    } finally {
      setBusy(false);
    }
  };
  const confirm = async () => {
    setBusy(true);
    try {
      await ops.confirm(code);
      setEnabled(true);
      setEnrol(null);
      setCode("");
      toast({ kind: "ok", message: "Two-factor authentication enabled" });
    } catch (e) {
      wrong(e, "confirm failed");
    } finally {
      setBusy(false);
    }
  };
  const disable = async () => {
    setBusy(true);
    try {
      await ops.disable(code);
      setEnabled(false);
      setCode("");
      toast({ kind: "ok", message: "Two-factor authentication disabled" });
    } catch (e) {
      wrong(e, "disable failed");
    } finally {
      setBusy(false);
    }
  };
  const codeField = (label: string) => (
    <label className="flex flex-col gap-1 text-xs font-medium uppercase tracking-wider text-muted">
      {label}
      <input
        className={inputCls}
        value={code}
        inputMode="numeric"
        autoComplete="one-time-code"
        placeholder="123456"
        onChange={(e) => setCode(codeDigits(e.target.value))}
      />
    </label>
  );

  return (
    <Panel title="Two-factor authentication (2FA)">
      <div className="flex flex-col gap-3">
        <p className="text-sm text-muted">
          Protect your account with a time-based code from an authenticator app (Google Authenticator, Authy, 1Password). Optional but recommended.
        </p>
        {enabled === undefined ? (
          <p className="text-sm text-muted" role="status">
            Loading…
          </p>
        ) : enrol ? (
          <div className="flex flex-col gap-3">
            <p className="text-sm">1. Scan this QR in your authenticator app (or enter the key manually), then 2. enter the 6-digit code to finish.</p>
            <div className="w-fit bg-white">
              <QRCodeSVG value={enrol.uri} size={168} level="L" marginSize={0} bgColor="#ffffff" fgColor="#000000" title="Two-factor enrolment QR code" data-testid="totp-qr" />
            </div>
            <p className="break-all text-sm">
              Manual key: <code className="font-mono" data-testid="totp-secret">{enrol.secret}</code>
            </p>
            {codeField("6-digit code")}
            <div className="flex gap-2">
              <Button
                variant="ghost"
                onClick={() => {
                  setEnrol(null);
                  setCode("");
                }}
              >
                Cancel
              </Button>
              <Button disabled={busy || !codeReady(code)} onClick={confirm}>
                Verify & enable
              </Button>
            </div>
          </div>
        ) : enabled ? (
          <div className="flex flex-col gap-3">
            <p className="text-sm text-ok">● 2FA is ON</p>
            {codeField("Current 6-digit code (to turn off)")}
            <div>
              <Button variant="danger" disabled={busy || !codeReady(code)} onClick={disable}>
                Disable 2FA
              </Button>
            </div>
          </div>
        ) : (
          <div className="flex items-center justify-between gap-3">
            <p className="text-sm text-muted">● 2FA is OFF</p>
            <Button disabled={busy} onClick={start}>
              Enable 2FA
            </Button>
          </div>
        )}
      </div>
    </Panel>
  );
}
