// Form controls for the settings fields, each labelled, with its help and its error
// linked for screen readers.

import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { type Categories, type Errors, type Field, fieldId, type Value, type Values } from '../logic/fields';

export function describedBy(...ids: (string | false | undefined)[]): string | undefined {
  const s = ids.filter(Boolean).join(' ');
  return s || undefined;
}

export function TextInput(props: {
  id: string;
  label: string;
  value: string;
  onInput: (v: string) => void;
  error?: string;
  help?: ComponentChildren;
  type?: 'text' | 'password' | 'url';
  autoComplete?: string;
  inputMode?: 'numeric' | 'decimal' | 'text';
  options?: string[];
  disabled?: boolean;
  required?: boolean;
  placeholder?: string;
}) {
  const { id } = props;
  const [shown, setShown] = useState(false);
  const secret = props.type === 'password';
  return (
    <div class="field">
      <label for={id}>{props.label}</label>
      <div class={secret ? 'with-toggle' : undefined}>
        <input
          id={id}
          type={secret && shown ? 'text' : (props.type ?? 'text')}
          value={props.value}
          onInput={(e) => props.onInput((e.target as HTMLInputElement).value)}
          aria-invalid={props.error ? true : undefined}
          aria-describedby={describedBy(props.help !== undefined && `${id}-help`, props.error && `${id}-err`)}
          autoComplete={props.autoComplete ?? 'off'}
          inputMode={props.inputMode}
          list={props.options ? `${id}-options` : undefined}
          disabled={props.disabled}
          required={props.required}
          placeholder={props.placeholder}
          spellcheck={false}
          autoCapitalize="off"
        />
        {secret && (
          <button
            type="button"
            class="btn plain small"
            aria-pressed={shown}
            aria-label={`Show ${props.label.toLowerCase()}`}
            onClick={() => setShown(!shown)}
          >
            Show
          </button>
        )}
      </div>
      {props.options && (
        <datalist id={`${id}-options`}>
          {props.options.map((o) => (
            <option key={o} value={o} />
          ))}
        </datalist>
      )}
      {props.help !== undefined && (
        <p class="help" id={`${id}-help`}>
          {props.help}
        </p>
      )}
      {props.error && (
        <p class="error" id={`${id}-err`}>
          {props.error}
        </p>
      )}
    </div>
  );
}

export function CheckInput(props: { id: string; label: string; checked: boolean; onChange: (v: boolean) => void; help?: string }) {
  return (
    <div class="field check">
      <input
        id={props.id}
        type="checkbox"
        checked={props.checked}
        onChange={(e) => props.onChange((e.target as HTMLInputElement).checked)}
        aria-describedby={props.help ? `${props.id}-help` : undefined}
      />
      <label for={props.id}>{props.label}</label>
      {props.help && (
        <p class="help" id={`${props.id}-help`}>
          {props.help}
        </p>
      )}
    </div>
  );
}

function CategoryTable(props: { id: string; field: Field; value: Categories; errors: Errors; onChange: (v: Categories) => void }) {
  const { id, value } = props;
  const base = fieldId(props.field);
  const set = (rows: Categories['rows']) => props.onChange({ ...value, rows });
  return (
    <fieldset class="field table-field" aria-describedby={props.field.help ? `${id}-help` : undefined}>
      <legend>{props.field.label}</legend>
      {props.field.help && (
        <p class="help" id={`${id}-help`}>
          {props.field.help}
        </p>
      )}
      {value.rows.length === 0 ? (
        <p class="muted">No categories.</p>
      ) : (
        <table class="edit-table">
          <thead>
            <tr>
              <th scope="col">Category</th>
              <th scope="col">Patterns</th>
              <th scope="col">
                <span class="sr-only">Remove</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {value.rows.map((row, i) => {
              const err = props.errors[`${base}.${i}.name`];
              const rowName = row.name || `row ${i + 1}`;
              return (
                <tr key={i}>
                  <td data-label="Category">
                    <input
                      value={row.name}
                      aria-label={`Category name, row ${i + 1}`}
                      aria-invalid={err ? true : undefined}
                      aria-describedby={err ? `${id}-${i}-err` : undefined}
                      onInput={(e) => set(value.rows.map((r, j) => (j === i ? { ...r, name: (e.target as HTMLInputElement).value } : r)))}
                    />
                    {err && (
                      <p class="error" id={`${id}-${i}-err`}>
                        {err}
                      </p>
                    )}
                  </td>
                  <td data-label="Patterns">
                    <input
                      value={row.patterns}
                      aria-label={`Patterns of ${rowName}`}
                      onInput={(e) =>
                        set(value.rows.map((r, j) => (j === i ? { ...r, patterns: (e.target as HTMLInputElement).value } : r)))
                      }
                    />
                  </td>
                  <td>
                    <button type="button" class="btn plain small" onClick={() => set(value.rows.filter((_, j) => j !== i))}>
                      Remove<span class="sr-only"> {rowName}</span>
                    </button>
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
      <button type="button" class="btn plain small" onClick={() => set([...value.rows, { name: '', patterns: '' }])}>
        Add category
      </button>
    </fieldset>
  );
}

/** One control per field, in the order given. */
export function FieldControls(props: {
  form: string;
  fields: Field[];
  values: Values;
  errors: Errors;
  onChange: (id: string, v: Value) => void;
}) {
  return (
    <>
      {props.fields.map((f) => {
        const key = fieldId(f);
        const id = `${props.form}-${key.replace(/\./g, '-')}`;
        const v = props.values[key];
        const change = (nv: Value) => props.onChange(key, nv);
        switch (f.kind) {
          case 'flag':
            return <CheckInput key={key} id={id} label={f.label} checked={v === true} onChange={change} help={f.help} />;
          case 'list':
            return (
              <div class="field" key={key}>
                <label for={id}>{f.label}</label>
                <textarea
                  id={id}
                  rows={3}
                  value={v as string}
                  spellcheck={false}
                  onInput={(e) => change((e.target as HTMLTextAreaElement).value)}
                  aria-describedby={f.help ? `${id}-help` : undefined}
                />
                {f.help && (
                  <p class="help" id={`${id}-help`}>
                    {f.help}
                  </p>
                )}
              </div>
            );
          case 'categories':
            return <CategoryTable key={key} id={id} field={f} value={v as Categories} errors={props.errors} onChange={change} />;
          default:
            return (
              <TextInput
                key={key}
                id={id}
                label={f.label}
                value={v as string}
                onInput={change}
                error={props.errors[key]}
                help={f.help}
                type={f.kind === 'secret' ? 'password' : 'text'}
                autoComplete={f.kind === 'secret' ? 'new-password' : 'off'}
                inputMode={f.kind === 'int' ? 'numeric' : f.kind === 'real' ? 'decimal' : undefined}
                options={f.options}
              />
            );
        }
      })}
    </>
  );
}

/** Moves the focus to the first field marked invalid in the given form. */
export function focusFirstError(form: HTMLElement | null): void {
  const el = form?.querySelector<HTMLElement>('[aria-invalid="true"]');
  el?.focus();
}
