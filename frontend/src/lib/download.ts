/** Offers the data as a browser download under `name` (preview mode has no save dialog). */
export function offer_download(data: Blob, name: string): void {
  const url = URL.createObjectURL(data);
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  document.body.appendChild(link);
  link.click();
  link.remove();
  // Released a second later: some engines still read the address after the click returns.
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}
