import { mountPage } from '../../shared/mountPage';
import '../../shared/notice-pages.css';
import { ForceReminderPage } from './ForceReminderPage';

mountPage(<ForceReminderPage />, 'force-reminder-root');
