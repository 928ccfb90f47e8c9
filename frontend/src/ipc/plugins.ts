// The window shell's own commands that the pages use. Paths picked in the dialogs become
// reachable by the file commands for the rest of the run; nothing else on disk is.
import { invoke, listen, transport_label, type ShellEvent } from './core';

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  multiple?: boolean;
  directory?: boolean;
  defaultPath?: string;
  filters?: DialogFilter[];
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

/** Answers a path, a list of paths (multiple), or null when the user cancelled. */
export function open_dialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invoke('plugin:dialog|open', { options: Object.freeze({ ...options }) });
}

/** Answers the chosen path, or null when the user cancelled. */
export function save_dialog(options: SaveDialogOptions = {}): Promise<string | null> {
  return invoke('plugin:dialog|save', { options: Object.freeze({ ...options }) });
}

export type MessageKind = 'info' | 'warning' | 'error';
export type MessageButtons = 'ok' | 'ok_cancel' | 'yes_no' | { ok: string; cancel?: string };

export interface MessageOptions {
  title?: string;
  kind?: MessageKind;
}

/** Shows a message box; the answer is true when its first button was chosen. */
export async function message_dialog(message: string, options: MessageOptions & { buttons?: MessageButtons } = {}): Promise<boolean> {
  const answer = await invoke<unknown>('plugin:dialog|message', {
    message,
    title: options.title,
    kind: options.kind,
    buttons: options.buttons ?? 'ok',
  });
  return answer === true;
}

export function ask_dialog(message: string, options: MessageOptions & { okLabel?: string; cancelLabel?: string } = {}): Promise<boolean> {
  const buttons: MessageButtons = options.okLabel || options.cancelLabel
    ? { ok: options.okLabel ?? 'Yes', cancel: options.cancelLabel ?? 'No' }
    : 'yes_no';
  return message_dialog(message, { title: options.title, kind: options.kind, buttons });
}

export function confirm_dialog(message: string, options: MessageOptions & { okLabel?: string; cancelLabel?: string } = {}): Promise<boolean> {
  const buttons: MessageButtons = options.okLabel || options.cancelLabel
    ? { ok: options.okLabel ?? 'Ok', cancel: options.cancelLabel ?? 'Cancel' }
    : 'ok_cancel';
  return message_dialog(message, { title: options.title, kind: options.kind, buttons });
}

// ---- files ----------------------------------------------------------------------------------

export function read_text_file(path: string): Promise<string> {
  return invoke('plugin:fs|read_text_file', { path });
}

export function write_text_file(path: string, text: string): Promise<void> {
  return invoke('plugin:fs|write_text_file', { path, text });
}

function bytes_to_base64_text(bytes: Uint8Array): string {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

/** Bytes cross the IPC boundary as Base64 text. */
export async function read_file(path: string): Promise<Uint8Array> {
  const data = await invoke<string>('plugin:fs|read_file', { path });
  const binary = atob(String(data));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export function write_file(path: string, bytes: Uint8Array): Promise<void> {
  return invoke('plugin:fs|write_file', { path, data: bytes_to_base64_text(bytes) });
}

// ---- events ---------------------------------------------------------------------------------

export function listen_event<T = unknown>(event: string, handler: (event: ShellEvent<T>) => void): Promise<() => Promise<void>> {
  return listen<T>(event, handler);
}

/** Listens only to events that the window with this label sent. */
export function listen_event_from<T = unknown>(
  source: string,
  event: string,
  handler: (event: ShellEvent<T>) => void,
): Promise<() => Promise<void>> {
  return listen<T>(event, handler, { source });
}

export function emit_event(event: string, payload?: unknown): Promise<void> {
  return invoke('plugin:event|emit', { event, payload: payload ?? null });
}

export function emit_event_to(target: string, event: string, payload?: unknown): Promise<void> {
  return invoke('plugin:event|emit_to', { target, event, payload: payload ?? null });
}

// ---- the current window ---------------------------------------------------------------------

export function current_window_label(): string | null {
  return transport_label();
}

export function window_title(): Promise<string> {
  return invoke('plugin:window|title');
}

export function set_window_title(title: string): Promise<void> {
  return invoke('plugin:window|set_title', { title });
}

export function close_window(): Promise<void> {
  return invoke('plugin:window|close');
}

export function app_version(): Promise<string> {
  return invoke('plugin:app|version');
}
