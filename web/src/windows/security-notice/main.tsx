import { mountPage } from '../../shared/mountPage';
import '../../shared/notice-pages.css';
import { SecurityNoticePage } from './SecurityNoticePage';

mountPage(<SecurityNoticePage />, 'security-notice-root');
