// The main window's header: the title and six window buttons; pressing the header elsewhere drags
// the window.
import type { PointerEvent as ReactPointerEvent, ReactNode } from 'react';
import { ArrowLeft, House, Minus, Pin, RefreshCw, Settings, X } from 'lucide-react';

export interface MainHeaderProps {
  title: string;
  alwaysOnTop: boolean;
  loading: boolean;
  showSettings: boolean;
  onDragWindow: (event: ReactPointerEvent<HTMLElement>) => void;
  onOpenWebsite: () => void;
  onMinimize: () => void;
  onToggleAlwaysOnTop: () => void;
  onRefreshAll: () => void;
  onToggleSettings: () => void;
  onClose: () => void;
}

function HeaderButton({
  label,
  title,
  onClick,
  hover = 'hover:bg-gray-200',
  highlighted = false,
  children,
}: {
  label: string;
  title?: string;
  onClick: () => void;
  hover?: string;
  highlighted?: boolean;
  children: ReactNode;
}) {
  const look = highlighted ? 'bg-primary-50 text-primary-600 hover:bg-primary-100' : `bg-gray-100 text-gray-500 ${hover}`;
  return (
    <button
      type="button"
      aria-label={label}
      title={title ?? label}
      aria-pressed={highlighted || undefined}
      onClick={onClick}
      className={`flex h-7 w-7 shrink-0 items-center justify-center rounded-[10px] interactive-bounce ${look}`}
    >
      {children}
    </button>
  );
}

export function MainHeader(props: MainHeaderProps) {
  return (
    <header
      className="main-header flex items-center justify-between gap-3 px-5 pt-5 pb-3 select-none animate-fade-up"
      data-window-drag-region=""
      onPointerDown={props.onDragWindow}
    >
      <h1 className="main-title min-w-0 truncate text-[22px] font-extrabold tracking-[-0.04em] text-gray-900" data-window-drag-region="">
        {props.title}
      </h1>
      <div className="flex shrink-0 items-center gap-1.5">
        <HeaderButton label="打开官网首页" title="官网首页" onClick={props.onOpenWebsite} hover="hover:bg-primary-50 hover:text-primary-600">
          <House size={14} />
        </HeaderButton>
        <HeaderButton label="最小化" onClick={props.onMinimize}>
          <Minus size={14} />
        </HeaderButton>
        <HeaderButton label={props.alwaysOnTop ? '取消置顶' : '窗口置顶'} onClick={props.onToggleAlwaysOnTop} highlighted={props.alwaysOnTop}>
          <Pin size={14} />
        </HeaderButton>
        <HeaderButton label="刷新全部" onClick={props.onRefreshAll}>
          <RefreshCw size={14} className={props.loading ? 'animate-spin-slow' : undefined} />
        </HeaderButton>
        <HeaderButton label={props.showSettings ? '返回' : '设置'} onClick={props.onToggleSettings} highlighted={props.showSettings}>
          {props.showSettings ? <ArrowLeft size={14} /> : <Settings size={14} />}
        </HeaderButton>
        <HeaderButton label="关闭" onClick={props.onClose} hover="hover:bg-red-50 hover:text-red-500">
          <X size={14} />
        </HeaderButton>
      </div>
    </header>
  );
}
