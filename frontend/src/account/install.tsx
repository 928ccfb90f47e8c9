// Plugs the account, message-centre, update, feedback and crash-report screens into the page shell.
import type { ReactNode } from 'react';
import { install_diagnostics_capture } from '../diagnostics/diagnostics';
import { check_crash_report, CrashReportHost, HelpSection } from '../diagnostics/reports';
import { MessageButton } from '../messages/MessageCentre';
import { shell_slots } from '../shell/slots';
import { UpdateNotice, UpdateSection, UpdateWatcher } from '../update/UpdateViews';
import { AccountBarButton, AccountNotice, AccountSection } from './AccountControls';
import { AccountProvider } from './AccountProvider';

function AccountScreens({ children }: { children: ReactNode }) {
  return (
    <AccountProvider>
      {children}
      <CrashReportHost />
      <UpdateWatcher />
    </AccountProvider>
  );
}

// The settings order: app updates, then the account.
function SettingsSections() {
  return (
    <>
      <UpdateSection />
      <AccountSection />
    </>
  );
}

export function install_account_screens(): void {
  Object.assign(shell_slots, {
    Provider: AccountScreens,
    BarStart: MessageButton,
    BarEnd: AccountBarButton,
    TopNotice: AccountNotice,
    WorkspaceNotice: UpdateNotice,
    SettingsSections,
    SettingsAfter: HelpSection,
    on_boot: install_diagnostics_capture,
    on_workspace_mounted: () => void check_crash_report(),
  });
}
