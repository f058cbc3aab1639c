import { installersVerify } from "../lib/installers";

// Shown in a node dialog before any download when this console was built
// without the release signing key: its installers would refuse to install.
export function InstallerKeyNotice() {
  if (installersVerify()) return null;
  return (
    <p role="alert" className="rounded border border-warn/50 p-2 text-warn">
      This console was built without a release signing key (VOSTREL_RELEASE_PUBKEY), so the installers below stop before installing anything: they install only programs they can verify. Build the console with the key that signs your releases (scripts/dev makes and uses a development key), or install the programs by hand.
    </p>
  );
}
