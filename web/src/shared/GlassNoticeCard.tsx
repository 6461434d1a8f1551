// What the four notice pages share: the colour themes, the glass card, the drag strip along the
// card's top edge, and the rule that fits each notice window to its card.
import { useCallback, useEffect, useLayoutEffect, useRef, type CSSProperties, type MouseEvent, type ReactNode, type RefObject } from 'react';
import { command, errorText } from './bridge';

export type NoticeThemeName = 'info' | 'warning' | 'danger';

export interface NoticeTheme {
  name: NoticeThemeName;
  accent: CSSProperties;
  iconWrap: CSSProperties;
  icon: CSSProperties;
  card: CSSProperties;
  content: CSSProperties;
  button: CSSProperties;
}

const cardCommon: CSSProperties = {
  border: '1px solid rgba(255,255,255,0.65)',
  boxShadow: 'inset 0 1px 0 rgba(255,255,255,0.8)',
  backdropFilter: 'blur(24px)',
  WebkitBackdropFilter: 'blur(24px)',
};
const iconWrapCommon: CSSProperties = {
  border: '1px solid rgba(255,255,255,0.65)',
  boxShadow: 'inset 0 1px 0 rgba(255,255,255,0.78)',
  backdropFilter: 'blur(4px)',
  WebkitBackdropFilter: 'blur(4px)',
};
const contentCommon: CSSProperties = {
  border: '1px solid rgba(255,255,255,0.55)',
  color: 'rgb(51,65,85)',
  boxShadow: 'inset 0 1px 0 rgba(255,255,255,0.6)',
  backdropFilter: 'blur(12px)',
  WebkitBackdropFilter: 'blur(12px)',
};

function theme(
  name: NoticeThemeName,
  accent: [string, string, string],
  iconColor: string,
  iconWrap: [string, string],
  card: [string, string],
  button: [string, string],
  glow: string,
): NoticeTheme {
  return {
    name,
    accent: { background: `linear-gradient(90deg, ${accent[0]} 0%, ${accent[1]} 55%, ${accent[2]} 100%)` },
    icon: { color: iconColor },
    iconWrap: { ...iconWrapCommon, color: iconColor, background: `linear-gradient(180deg, ${iconWrap[0]}, ${iconWrap[1]})` },
    card: { ...cardCommon, background: `linear-gradient(180deg, ${card[0]}, ${card[1]})` },
    content: { ...contentCommon },
    button: { color: '#ffffff', background: `linear-gradient(180deg, ${button[0]}, ${button[1]})`, boxShadow: glow },
  };
}

export const noticeThemes: Readonly<Record<NoticeThemeName, NoticeTheme>> = Object.freeze({
  info: theme(
    'info',
    ['rgba(96,165,250,0.95)', 'rgba(59,130,246,0.82)', 'rgba(34,211,238,0.72)'],
    '#2563eb',
    ['rgba(239,246,255,0.88)', 'rgba(219,234,254,0.62)'],
    ['rgba(255,255,255,0.9)', 'rgba(241,245,249,0.74)'],
    ['rgba(37,99,235,0.96)', 'rgba(29,78,216,0.92)'],
    '0 10px 20px rgba(37,99,235,0.22)',
  ),
  warning: theme(
    'warning',
    ['rgba(251,191,36,0.96)', 'rgba(245,158,11,0.84)', 'rgba(251,191,36,0.72)'],
    '#d97706',
    ['rgba(255,251,235,0.9)', 'rgba(254,243,199,0.66)'],
    ['rgba(255,255,255,0.9)', 'rgba(255,247,237,0.74)'],
    ['rgba(245,158,11,0.96)', 'rgba(217,119,6,0.92)'],
    '0 10px 20px rgba(245,158,11,0.2)',
  ),
  danger: theme(
    'danger',
    ['rgba(251,113,133,0.96)', 'rgba(244,63,94,0.84)', 'rgba(251,113,133,0.72)'],
    '#e11d48',
    ['rgba(255,241,242,0.9)', 'rgba(255,228,230,0.66)'],
    ['rgba(255,255,255,0.9)', 'rgba(255,241,242,0.74)'],
    ['rgba(225,29,72,0.96)', 'rgba(190,24,93,0.92)'],
    '0 10px 20px rgba(225,29,72,0.22)',
  ),
});

export function resolveNoticeTheme(name: string | null | undefined): NoticeTheme {
  if (name === 'warning' || name === 'danger') return noticeThemes[name];
  return noticeThemes.info;
}

export const noticeSecondaryButtonStyle: CSSProperties = {
  border: '1px solid rgba(255,255,255,0.55)',
  color: 'rgb(51,65,85)',
  background: 'rgba(255,255,255,0.5)',
  boxShadow: 'inset 0 1px 0 rgba(255,255,255,0.72)',
  backdropFilter: 'blur(12px)',
  WebkitBackdropFilter: 'blur(12px)',
};

// ---------------------------------------------------------------------------------------------
// Dragging

// Starts a native window drag for a primary-button press outside any button; a failure to start
// is ignored (the window simply stays).
export function startWindowDrag(event: MouseEvent<HTMLElement>) {
  if (event.button !== 0) return;
  const target = event.target as Element | null;
  if (target?.closest?.('button')) return;
  command('plugin:window|start_dragging').catch(() => {});
}

export function DragStrip() {
  return <div className="h-[10px] w-full shrink-0 bg-transparent" data-drag-region="" onMouseDown={startWindowDrag} />;
}

// ---------------------------------------------------------------------------------------------
// Fitting the window to the card

export interface NoticeWindowSize {
  width: number;
  minHeight: number;
  maxHeight: number;
}

export const noticeWindowSizes = {
  update: { width: 520, minHeight: 248, maxHeight: 560 },
  forceReminder: { width: 420, minHeight: 228, maxHeight: 560 },
  securityNotice: { width: 400, minHeight: 300, maxHeight: 600 },
  lowBalanceAlert: { width: 360, minHeight: 172, maxHeight: 420 },
} as const satisfies Record<string, NoticeWindowSize>;

// The window height for a card: its larger measured height plus 16, rounded up and kept within the
// page's range.
export function fittedHeight(card: { scrollHeight: number; renderedHeight: number }, size: NoticeWindowSize): number {
  const raw = Math.ceil(Math.max(card.scrollHeight, card.renderedHeight) + 16);
  return Math.min(size.maxHeight, Math.max(size.minHeight, raw));
}

async function applyWindowSize(width: number, height: number) {
  const size = { width, height };
  await command('plugin:window|set_min_size', { size });
  await command('plugin:window|set_max_size', { size });
  await command('plugin:window|set_size', size);
}

// Fits the window to the card now and whenever the card changes size; `deps` are the shown data,
// whose change sets the observer up again. At most one fit runs per animation frame.
export function useFitWindow(cardRef: RefObject<HTMLElement | null>, size: NoticeWindowSize, deps: readonly unknown[]) {
  const frame = useRef<number | null>(null);
  const schedule = useCallback(() => {
    if (frame.current !== null) cancelAnimationFrame(frame.current);
    frame.current = requestAnimationFrame(() => {
      frame.current = null;
      const card = cardRef.current;
      if (!card) return;
      const height = fittedHeight(
        { scrollHeight: card.scrollHeight, renderedHeight: card.getBoundingClientRect().height },
        size,
      );
      applyWindowSize(size.width, height).catch((error) => console.error('[notice] 调整窗口大小失败:', errorText(error)));
    });
  }, [cardRef, size]);

  useLayoutEffect(() => {
    const card = cardRef.current;
    const observer = typeof ResizeObserver === 'undefined' || !card ? undefined : new ResizeObserver(() => schedule());
    if (card) observer?.observe(card);
    // A page laid out while its window was hidden measures again once the window is shown.
    window.addEventListener('resize', schedule);
    document.addEventListener('visibilitychange', schedule);
    schedule();
    return () => {
      window.removeEventListener('resize', schedule);
      document.removeEventListener('visibilitychange', schedule);
      observer?.disconnect();
      if (frame.current !== null) cancelAnimationFrame(frame.current);
      frame.current = null;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [schedule, ...deps]);
}

// ---------------------------------------------------------------------------------------------
// The card

export interface GlassNoticeCardProps {
  cardRef?: RefObject<HTMLDivElement | null>;
  maxWidthClass?: string;
  eyebrow: string;
  title: string;
  themeName?: string | null;
  icon: ReactNode;
  onDrag?: (event: MouseEvent<HTMLElement>) => void;
  children: ReactNode;
  footer?: ReactNode;
}

export function GlassNoticeCard({
  cardRef,
  maxWidthClass = 'max-w-[408px]',
  eyebrow,
  title,
  themeName,
  icon,
  onDrag = startWindowDrag,
  children,
  footer,
}: GlassNoticeCardProps) {
  const noticeTheme = resolveNoticeTheme(themeName);
  return (
    <div
      ref={cardRef}
      data-theme={noticeTheme.name}
      className={`notice-card animate-pop-in relative flex w-full flex-col overflow-hidden rounded-[20px] ${maxWidthClass}`}
      style={noticeTheme.card}
    >
      <div
        aria-hidden="true"
        className="pointer-events-none absolute inset-0"
        style={{
          background:
            'radial-gradient(circle at 50% 0%, rgba(255,255,255,0.42) 0%, rgba(255,255,255,0.12) 34%, transparent 70%)',
        }}
      />
      <div className="h-[6px] w-full shrink-0" style={noticeTheme.accent} />
      <div className="h-[10px] w-full shrink-0 bg-transparent" data-drag-region="" onMouseDown={onDrag} />
      <div className="relative px-5 pb-5 pt-2">
        <div className="flex items-center gap-3">
          <div
            className="flex h-10 w-10 shrink-0 items-center justify-center rounded-[16px]"
            style={noticeTheme.iconWrap}
          >
            {icon}
          </div>
          <div className="min-w-0">
            <div className="text-[10px] font-medium uppercase tracking-[0.16em] text-[#94a3b8]">{eyebrow}</div>
            <div className="mt-1 text-[17px] font-semibold text-[#0f172a]" data-notice-title="">
              {title}
            </div>
          </div>
        </div>
        <div className="mt-4 rounded-[16px] px-4 py-3" style={noticeTheme.content}>
          {children}
        </div>
        {footer ? (
          <div className="mt-4 flex flex-wrap justify-end gap-2 border-t border-white/45 pt-4">{footer}</div>
        ) : null}
      </div>
    </div>
  );
}

// The frosted white card of the low-balance and security notices: drag strip on top, then the
// content. `maxWidthClass` sets its width and `tint` the colour its background fades to.
export function FrostedNoticeCard({
  cardRef,
  maxWidthClass,
  tint,
  children,
}: {
  cardRef: RefObject<HTMLDivElement | null>;
  maxWidthClass: string;
  tint: string;
  children: ReactNode;
}) {
  return (
    <div
      ref={cardRef}
      className={`animate-pop-in w-full overflow-hidden rounded-[24px] ${maxWidthClass}`}
      style={{
        border: '1px solid rgba(255,255,255,0.7)',
        background: `linear-gradient(180deg, rgba(255,255,255,0.96), ${tint})`,
        boxShadow: 'inset 0 1px 0 rgba(255,255,255,0.9)',
        backdropFilter: 'blur(12px)',
        WebkitBackdropFilter: 'blur(12px)',
      }}
    >
      <DragStrip />
      <div className="px-[14px] pb-[14px] pt-2">{children}</div>
    </div>
  );
}

// The heading of a frosted card: the icon in its rounded badge, the small upper-case line, the
// title and an optional line under it.
export function FrostedNoticeHeading({
  className,
  icon,
  badgeBorder,
  badgeGradient,
  eyebrowClass,
  eyebrow,
  title,
  children,
}: {
  className: string;
  icon: ReactNode;
  badgeBorder: string;
  badgeGradient: [string, string];
  eyebrowClass: string;
  eyebrow: string;
  title: ReactNode;
  children?: ReactNode;
}) {
  return (
    <div className={className}>
      <div
        className="flex h-9 w-9 shrink-0 items-center justify-center rounded-[18px]"
        style={{
          border: `1px solid ${badgeBorder}`,
          background: `linear-gradient(180deg, ${badgeGradient[0]}, ${badgeGradient[1]})`,
          boxShadow: 'inset 0 1px 0 rgba(255,255,255,0.85)',
        }}
      >
        {icon}
      </div>
      <div className="ml-[10px] min-w-0">
        <div className={`text-[10px] font-semibold uppercase tracking-[0.18em] ${eyebrowClass}`}>{eyebrow}</div>
        <div className="mt-[2px] text-[15px] font-extrabold text-[#111827]" data-notice-title="">
          {title}
        </div>
        {children}
      </div>
    </div>
  );
}

// The page frame of every notice: fills the window, 6 px inset, card centred at the top.
export function NoticeFrame({ children, clip = false }: { children: ReactNode; clip?: boolean }) {
  return (
    <main className={`h-full w-full bg-transparent text-[#111827] select-none ${clip ? 'overflow-hidden' : ''}`}>
      <div className={`flex h-full w-full items-start justify-center p-[6px] ${clip ? 'overflow-hidden' : ''}`}>
        {children}
      </div>
    </main>
  );
}

// Adds a class to the html and body elements while the page is mounted.
export function usePageClass(name: string) {
  useEffect(() => {
    document.documentElement.classList.add(name);
    document.body.classList.add(name);
    return () => {
      document.documentElement.classList.remove(name);
      document.body.classList.remove(name);
    };
  }, [name]);
}
