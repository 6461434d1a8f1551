// The reminder window's two commands.
import { command } from './bridge';
import type { ForceReminderPayload } from './records';

export async function getForceReminderPayload(): Promise<ForceReminderPayload | null> {
  return (await command('get_force_reminder_payload')) ?? null;
}

export async function acknowledgeForceReminder(): Promise<void> {
  await command('acknowledge_force_reminder');
}
