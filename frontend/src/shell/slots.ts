import type { ComponentType, ReactNode } from 'react';

/**
 * Places where the account, message-centre, update and feedback screens plug into the shell.
 * Empty until those screens exist; the shell renders nothing for an empty slot.
 */
export interface ShellSlots {
  /** Wraps the application inside the theme provider (the account provider). */
  Provider?: ComponentType<{ children: ReactNode }>;
  /** Buttons before the theme button: message centre. */
  BarStart?: ComponentType;
  /** Buttons after the theme button: sign in / sign out, account button (which can select the settings view). */
  BarEnd?: ComponentType<{ mode: 'workspace' | 'tool'; open_settings?: () => void }>;
  /** Directly under the workspace top bar, in every view (account status notice). */
  TopNotice?: ComponentType;
  /** Notices at the top of the home, installed and recent views (update notice). */
  WorkspaceNotice?: ComponentType;
  /** Settings sections between language and documents (app updates, account). */
  SettingsSections?: ComponentType;
  /** Settings sections after documents (help and feedback). */
  SettingsAfter?: ComponentType;
  /** Called once before the page renders (diagnostics capture). */
  on_boot?: () => void;
  /** Called once in the main window after it mounted (crash report check). */
  on_workspace_mounted?: () => void;
}

export const shell_slots: ShellSlots = {};
