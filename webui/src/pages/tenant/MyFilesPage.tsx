import { Pending } from "../Pending";

export function MyFilesPage() {
  return <Pending name="MyFilesPage" />;
}
