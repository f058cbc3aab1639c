export { UploadPage } from "../../features/upload/UploadPage";
