// A number field that keeps what the person types until it reads as a number again. Every change
// hands the field's text on, but the text shown is replaced only when the value held outside moves
// away from it (a value kept within bounds, a refused save reloaded): a lone "-", an emptied field
// or a "2." stay on screen while the next keys complete them.
import { useState, type InputHTMLAttributes } from 'react';

// The number a field's text stands for: an empty field counts as 0.
export function numberFromField(text: string): number {
  return text.trim() === '' ? 0 : Number(text);
}

const textOf = (value: number) => (Number.isFinite(value) ? String(value) : '');

export type NumberInputProps = Omit<InputHTMLAttributes<HTMLInputElement>, 'type' | 'value' | 'onChange'> & {
  value: number;
  onText: (text: string) => void;
};

export function NumberInput({ value, onText, ...attributes }: NumberInputProps) {
  const [text, setText] = useState(() => textOf(value));
  const [heldValue, setHeldValue] = useState(value);
  if (!Object.is(heldValue, value)) {
    setHeldValue(value);
    if (!Object.is(numberFromField(text), value)) setText(textOf(value));
  }
  return (
    <input
      {...attributes}
      type="number"
      value={text}
      onChange={(event) => {
        setText(event.target.value);
        onText(event.target.value);
      }}
    />
  );
}
