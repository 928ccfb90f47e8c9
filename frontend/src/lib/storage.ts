// Page settings live in localStorage; a storage that cannot be read or written never stops a page.

export function read_setting(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

/** Returns false when the value could not be stored. */
export function write_setting(key: string, value: string): boolean {
  try {
    window.localStorage.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

export function remove_setting(key: string): void {
  try {
    window.localStorage.removeItem(key);
  } catch {
    // ignored: the setting then simply stays
  }
}
