export { default as MyFilesPage } from "../../features/myfiles/MyFilesPage";
