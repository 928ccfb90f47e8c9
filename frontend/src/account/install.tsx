// Plugs the account, message-centre, feedback and crash-report screens into the page shell.
import type { ReactNode } from 'react';
import { install_diagnostics_capture } from '../diagnostics/diagnostics';
import { check_crash_report, CrashReportHost, HelpSection } from '../diagnostics/reports';
import { MessageButton } from '../messages/MessageCentre';
import { shell_slots } from '../shell/slots';
import { AccountBarButton, AccountNotice, AccountSection } from './AccountControls';
import { AccountProvider } from './AccountProvider';

function AccountScreens({ children }: { children: ReactNode }) {
  return (
    <AccountProvider>
      {children}
      <CrashReportHost />
    </AccountProvider>
  );
}

export function install_account_screens(): void {
  Object.assign(shell_slots, {
    Provider: AccountScreens,
    BarStart: MessageButton,
    BarEnd: AccountBarButton,
    TopNotice: AccountNotice,
    SettingsSections: AccountSection,
    SettingsAfter: HelpSection,
    on_boot: install_diagnostics_capture,
    on_workspace_mounted: () => void check_crash_report(),
  });
}
