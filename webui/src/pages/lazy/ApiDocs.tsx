import { Pending } from "../Pending";

export default function ApiDocs() {
  return <Pending name="ApiDocs" />;
}
