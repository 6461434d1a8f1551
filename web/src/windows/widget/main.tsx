import { mountPage } from '../../shared/mountPage';
import '../../shared/notice-pages.css';
import { WidgetPage } from './WidgetPage';

mountPage(<WidgetPage />, 'widget-root');
