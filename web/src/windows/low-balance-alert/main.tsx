import { mountPage } from '../../shared/mountPage';
import '../../shared/notice-pages.css';
import { LowBalanceAlertPage } from './LowBalanceAlertPage';

mountPage(<LowBalanceAlertPage />, 'low-balance-alert-root');
