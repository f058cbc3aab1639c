import { api } from "../../lib/api";
import { TwoFactorPanel, type TwoFactorOps } from "../../features/account/TwoFactorPanel";
import { Head, Page } from "../../components/platform";

const ops: TwoFactorOps = {
  status: () => api.platformTotpStatus(),
  enroll: () => api.platformTotpEnroll(),
  confirm: (code) => api.platformTotpConfirm(code),
  disable: (code) => api.platformTotpDisable(code),
};

export default function PlatformSecurity() {
  return (
    <Page>
      <Head title="Security" sub="super-admin account protection" />
      <div className="max-w-xl">
        <TwoFactorPanel ops={ops} />
      </div>
      <p className="text-sm text-muted">
        Locked out? On the server run <code className="rounded bg-surface-2 px-1 font-mono text-xs text-fg">vostrel-cli totp-reset --email=&lt;your-email&gt;</code> to disable 2FA and recover access.
      </p>
    </Page>
  );
}
