import { mountPage } from '../../shared/mountPage';
import '../../shared/notice-pages.css';
import { UpdatePage } from './UpdatePage';

mountPage(<UpdatePage />, 'update-root');
