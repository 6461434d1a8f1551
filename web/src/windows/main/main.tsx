import { mountPage } from '../../shared/mountPage';
import { MainWindowRoot } from './MainWindowRoot';

mountPage(<MainWindowRoot />);
