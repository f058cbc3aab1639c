export { default } from "../../features/apidocs/ApiDocsPage";
