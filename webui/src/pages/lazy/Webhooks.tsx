export { default } from "../../features/webhooks/WebhooksPage";
