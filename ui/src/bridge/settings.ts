// Addresses of the maker's, fixed when the pages are built (see ui/README.md).
export const SUPPORT_EMAIL: string = import.meta.env.VITE_OSTRELLE_SUPPORT_EMAIL || "support@ostrelle.invalid";
export const PRODUCT_PAGE: string = import.meta.env.VITE_OSTRELLE_PRODUCT_PAGE || "https://ostrelle.invalid/";
export const CHANGELOG_PAGE: string = import.meta.env.VITE_OSTRELLE_CHANGELOG_PAGE || "https://ostrelle.invalid/changelog";

export function changelogAddress(version: string): string {
  return `${CHANGELOG_PAGE}#${encodeURIComponent(version)}`;
}
