// A small ring of the recent script errors of every window, with secrets masked, that a feedback or
// crash report can carry. It survives reloads through storage; all windows add to the one stored
// ring, so an error in a tool window still reaches the report sent from the main window.
import { read_setting, remove_setting, write_setting } from '../lib/storage';

export const DIAGNOSTICS_KEY = 'pelda.diagnostics.events';
export const RING_SIZE = 30;
export const MESSAGE_LIMIT = 1000;
export const USER_AGENT_LIMIT = 240;

export type DiagnosticType = 'error' | 'unhandledrejection';

export interface DiagnosticEvent {
  at: string;
  type: DiagnosticType;
  message: string;
}

export interface FeedbackDiagnostics {
  platform: string;
  language: string;
  user_agent: string;
  events: DiagnosticEvent[];
  crash_report?: unknown;
}

// Names ending in key (auth_key, private-key, apikey) and codes (code, sms_code) carry secrets too:
// a one-time sign-in code is as good as a password while it lasts.
const SECRET_NAME = String.raw`[\w.-]*?(?:password|passwd|secret|token|key|code)`;
const BEARER = /Bearer\s+[A-Za-z0-9._~+/=-]+/gi;
const BASIC_HEADER = /(authorization\s*["']?\s*[:=]\s*["']?\s*)Basic\s+[A-Za-z0-9+/=]+/gi;
const PARAMETER = new RegExp(String.raw`\b(${SECRET_NAME})=[^&\s]*`, 'gi');
const JSON_MEMBER = new RegExp(String.raw`("${SECRET_NAME}"\s*:\s*)(?:"(?:[^"\\]|\\.)*"|-?\d[\d.eE+-]*)`, 'gi');

/**
 * Masks bearer tokens, basic credentials and secret-named parameters (query or form style, and
 * JSON members), then cuts the text to its first 1000 UTF-16 code units.
 */
export function redact_diagnostic_text(text: string): string {
  return String(text)
    .replace(BEARER, 'Bearer [redacted]')
    .replace(BASIC_HEADER, '$1Basic [redacted]')
    .replace(PARAMETER, '$1=[redacted]')
    .replace(JSON_MEMBER, '$1"[redacted]"')
    .slice(0, MESSAGE_LIMIT);
}

/** Reads a stored ring: damage is dropped as a whole (not an array) or element by element. */
export function read_stored_events(text: string | null): DiagnosticEvent[] {
  if (text === null) return [];
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  return value.slice(-RING_SIZE).flatMap((item: unknown) => {
    if (typeof item !== 'object' || item === null) return [];
    const { at, type, message } = item as Record<string, unknown>;
    if (typeof at !== 'string' || typeof message !== 'string') return [];
    return [{ at, type: type === 'unhandledrejection' ? 'unhandledrejection' : 'error', message: redact_diagnostic_text(message) }];
  });
}

let ring: DiagnosticEvent[] = [];
let installed = false;
// Once a write was refused, the stored ring lags behind this window's own.
let memory_only = false;

// The stored ring is the shared one; this window's memory stands in only when storage fails.
function shared_ring(): DiagnosticEvent[] {
  const stored = memory_only ? null : read_setting(DIAGNOSTICS_KEY);
  return stored === null ? ring : read_stored_events(stored);
}

export function record_diagnostic(type: DiagnosticType, message: string, now: Date = new Date()): void {
  // Read again before adding, so another window's events written since are kept, not overwritten.
  ring = [...shared_ring(), { at: now.toISOString(), type, message: redact_diagnostic_text(message) }].slice(-RING_SIZE);
  memory_only = !write_setting(DIAGNOSTICS_KEY, JSON.stringify(ring));
}

function error_message(event: ErrorEvent): string {
  const from_error = (event.error as { message?: unknown } | null | undefined)?.message;
  if (typeof from_error === 'string' && from_error) return from_error;
  return event.message || 'Unknown error';
}

function rejection_message(reason: unknown): string {
  if (reason instanceof Error) return reason.message;
  if (reason === undefined || reason === null || reason === '') return 'Unknown rejection';
  if (typeof reason === 'object') {
    // Back-end error values are objects; their JSON says more than "[object Object]".
    try {
      return JSON.stringify(reason) ?? String(reason);
    } catch {
      return String(reason);
    }
  }
  return String(reason);
}

/** Once per page, before it renders; a second call does nothing. */
export function install_diagnostics_capture(target: Window = window): void {
  if (installed) return;
  installed = true;
  ring = read_stored_events(read_setting(DIAGNOSTICS_KEY));
  target.addEventListener('error', (event) => record_diagnostic('error', error_message(event as ErrorEvent)));
  target.addEventListener('unhandledrejection', (event) =>
    record_diagnostic('unhandledrejection', rejection_message((event as PromiseRejectionEvent).reason)),
  );
}

/** A fresh snapshot for a report, without `crash_report`. */
export function collect_diagnostics(nav: Pick<Navigator, 'platform' | 'language' | 'userAgent'> = navigator): FeedbackDiagnostics {
  return {
    platform: nav.platform || 'unknown',
    language: nav.language || 'unknown',
    user_agent: String(nav.userAgent ?? '').slice(0, USER_AGENT_LIMIT),
    events: shared_ring().slice(-RING_SIZE).map((event) => ({ ...event })),
  };
}

export function clear_diagnostics(): void {
  ring = [];
  remove_setting(DIAGNOSTICS_KEY);
}
