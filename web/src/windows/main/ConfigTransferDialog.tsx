// The in-page question of the configuration transfer: a yes/no confirmation, or the six-character
// key typed into an invisible field laid over six cells. It is drawn into the document's body: the
// settings page animates its sections, and a transformed ancestor would hold a fixed layer inside it.
import { useEffect, useRef } from 'react';
import { createPortal } from 'react-dom';
import { KEY_PLACEHOLDER, type ConfigTransferDialogState } from './useConfigTransfer';

export interface ConfigTransferDialogProps {
  dialog: ConfigTransferDialogState;
  onChange: (typed: string) => void;
  onConfirm: () => void;
  onCancel: () => void;
}

const CELLS = [0, 1, 2, 3, 4, 5];

function cellClass(index: number, keyValue: string) {
  const active = index === Math.min(keyValue.length, CELLS.length - 1);
  if (active) return 'border-amber-400 bg-amber-50 ring-2 ring-amber-300/40';
  return index < keyValue.length ? 'border-amber-200 bg-amber-50/70' : 'border-amber-200 bg-amber-50/40';
}

export function ConfigTransferDialog({ dialog, onChange, onConfirm, onCancel }: ConfigTransferDialogProps) {
  const fieldRef = useRef<HTMLInputElement>(null);
  const isKey = dialog.mode === 'key';
  const label = dialog.placeholder || KEY_PLACEHOLDER;

  // Each question starts with the field focused, also when one key question follows another.
  useEffect(() => {
    if (isKey) fieldRef.current?.focus();
  }, [isKey, dialog.title]);

  return createPortal(
    <div className="config-transfer-dialog fixed inset-0 z-50 flex items-center justify-center bg-gray-900/45 px-4" role="dialog" aria-modal="true" aria-label={dialog.title}>
      <div className="w-full max-w-[20rem] rounded-[1.5rem] border border-amber-100 bg-white p-4 shadow-2xl">
        <h2 className="text-[0.875rem] font-extrabold text-gray-900">{dialog.title}</h2>
        <p className="mt-2 whitespace-pre-line text-[12px] leading-relaxed text-gray-600">{dialog.message}</p>
        {isKey && (
          <div className="mt-3">
            <div className="relative" onClick={() => fieldRef.current?.focus()}>
              <input
                ref={fieldRef}
                className="key-field absolute inset-0 z-10 h-full w-full cursor-text opacity-0"
                type="text"
                autoCapitalize="characters"
                autoCorrect="off"
                autoComplete="off"
                spellCheck={false}
                maxLength={6}
                value={dialog.keyValue}
                placeholder={label}
                aria-label={label}
                onChange={(event) => onChange(event.target.value)}
                onKeyDown={(event) => {
                  if (event.key === 'Enter') {
                    event.preventDefault();
                    onConfirm();
                  }
                }}
              />
              <div className="key-cells grid grid-cols-6 gap-2" aria-hidden="true">
                {CELLS.map((index) => (
                  <div
                    key={index}
                    className={`key-cell flex h-12 items-center justify-center rounded-2xl border text-[1.125rem] font-black tracking-[0.08em] text-gray-900 ${cellClass(index, dialog.keyValue)}`}
                  >
                    {dialog.keyValue[index] ?? ''}
                  </div>
                ))}
              </div>
            </div>
            {dialog.hint && <p className="key-hint mt-2 text-[10px] font-semibold text-amber-700">{dialog.hint}</p>}
            {dialog.error && <p className="key-error mt-1 text-[10px] font-semibold text-rose-600">{dialog.error}</p>}
          </div>
        )}
        <div className="mt-4 flex justify-end gap-2">
          <button
            type="button"
            className="dialog-cancel rounded-[0.75rem] border border-gray-200 bg-white px-3 py-2 text-[11px] font-extrabold text-gray-600"
            onClick={onCancel}
          >
            {dialog.cancelLabel}
          </button>
          <button
            type="button"
            className="dialog-confirm rounded-[0.75rem] bg-amber-500 px-3 py-2 text-[11px] font-extrabold text-white hover:bg-amber-600"
            onClick={onConfirm}
          >
            {dialog.confirmLabel}
          </button>
        </div>
      </div>
    </div>,
    document.body,
  );
}
