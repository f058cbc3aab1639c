export { default } from "../../features/expired/ExpiredPage";
