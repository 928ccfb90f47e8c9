// The shell's scripted dialogs for the browser tests: answers queued ahead of time and the log of
// what was asked (POST and GET /automation/dialogs with the run's control token).
import assert from 'node:assert/strict';

export async function queue_dialogs(base, answers) {
  const control = process.env.PELDA_AUTOMATION_CONTROL;
  assert.ok(control, 'PELDA_AUTOMATION_CONTROL is set by the pages runner');
  const reply = await fetch(new URL('automation/dialogs', base), {
    method: 'POST',
    headers: { 'X-Pelda-Control': control, 'content-type': 'application/json' },
    body: JSON.stringify(answers),
  });
  assert.equal(reply.status, 200);
}

export async function dialog_log(base) {
  const reply = await fetch(new URL('automation/dialogs', base), { headers: { 'X-Pelda-Control': process.env.PELDA_AUTOMATION_CONTROL } });
  return reply.json();
}
