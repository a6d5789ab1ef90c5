// Form controls for the settings fields, each labelled, with its help and its error
// linked for screen readers.

import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { type Categories, type Errors, type Field, fieldId, type Value, type Values } from '../logic/fields';
import { passwordStrength } from '../logic/validate';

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
  /** The unit of the number, shown after the field. */
  unit?: string;
  readOnly?: boolean;
  /** The only values allowed: a list to choose from instead of a text field. */
  choices?: string[];
  /** Shown under the field, as part of its description (a strength hint, say). */
  extra?: ComponentChildren;
}) {
  const { id } = props;
  const [shown, setShown] = useState(false);
  const secret = props.type === 'password';
  const common = {
    id,
    'aria-invalid': props.error ? true : undefined,
    'aria-describedby': describedBy(
      props.unit && `${id}-unit`,
      props.help !== undefined && `${id}-help`,
      props.extra !== undefined && `${id}-extra`,
      props.error && `${id}-err`,
    ),
    disabled: props.disabled,
  };
  const choices = props.choices && (props.choices.includes(props.value) ? props.choices : [props.value, ...props.choices]);
  return (
    <div class="field">
      <label for={id}>{props.label}</label>
      <div class={secret ? 'with-toggle' : props.unit ? 'with-unit' : undefined}>
        {choices ? (
          <select {...common} value={props.value} onChange={(e) => props.onInput((e.target as HTMLSelectElement).value)}>
            {choices.map((c) => (
              <option key={c} value={c}>
                {c === '' ? '(none)' : c}
              </option>
            ))}
          </select>
        ) : (
          <input
            {...common}
            type={secret && shown ? 'text' : (props.type ?? 'text')}
            value={props.value}
            onInput={(e) => props.onInput((e.target as HTMLInputElement).value)}
            autoComplete={props.autoComplete ?? 'off'}
            inputMode={props.inputMode}
            list={props.options ? `${id}-options` : undefined}
            required={props.required}
            readOnly={props.readOnly}
            placeholder={props.placeholder}
            spellcheck={false}
            autoCapitalize="off"
          />
        )}
        {props.unit && (
          <span class="unit" id={`${id}-unit`}>
            {props.unit}
          </span>
        )}
        {secret && !props.readOnly && (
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
      {props.extra !== undefined && (
        <p class="help" id={`${id}-extra`}>
          {props.extra}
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

/** Names are stored in lower case: the field shows so as soon as it is left. */
export const lowerOnBlur = (e: Event, set: (v: string) => void) => {
  const el = e.target as HTMLInputElement;
  if (el.value !== el.value.toLowerCase()) set(el.value.toLowerCase());
};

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
      {value.kept.length > 0 && (
        <p class="help">
          Removed, kept in the file without patterns: {value.kept.join(', ')}. A save keeps the categories it does not
          name, so a removed category stays in the file with no patterns, where it matches nothing. Add it again by name to
          give it patterns.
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
                      onBlur={(e) => lowerOnBlur(e, (name) => set(value.rows.map((r, j) => (j === i ? { ...r, name } : r))))}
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
          case 'list': {
            const err = props.errors[key];
            return (
              <div class="field" key={key}>
                <label for={id}>{f.label}</label>
                <textarea
                  id={id}
                  rows={3}
                  value={v as string}
                  spellcheck={false}
                  onInput={(e) => change((e.target as HTMLTextAreaElement).value)}
                  aria-invalid={err ? true : undefined}
                  aria-describedby={describedBy(f.help && `${id}-help`, err && `${id}-err`)}
                />
                {f.help && (
                  <p class="help" id={`${id}-help`}>
                    {f.help}
                  </p>
                )}
                {err && (
                  <p class="error" id={`${id}-err`}>
                    {err}
                  </p>
                )}
              </div>
            );
          }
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
                help={f.managed ?? f.help}
                type={f.kind === 'secret' ? 'password' : 'text'}
                autoComplete={f.kind === 'secret' ? 'new-password' : 'off'}
                inputMode={f.kind === 'int' ? 'numeric' : f.kind === 'real' ? 'decimal' : undefined}
                options={f.options}
                choices={f.managed ? undefined : f.choices}
                unit={f.unit}
                readOnly={f.managed !== undefined}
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

/**
 * A new password and its repetition, with the strength hint: the password change and the
 * first setup. `prefix` makes the fields' ids.
 */
export function NewPasswordFields(props: {
  prefix: string;
  next: string;
  again: string;
  onNext: (v: string) => void;
  onAgain: (v: string) => void;
  errors: { next?: string; again?: string };
}) {
  const strength = props.next ? passwordStrength(props.next) : undefined;
  return (
    <>
      <TextInput
        id={`${props.prefix}-new`}
        label="New password"
        type="password"
        value={props.next}
        onInput={props.onNext}
        error={props.errors.next}
        autoComplete="new-password"
        help="At least 8 characters. The longer, the better."
        extra={strength && <span class={`strength ${strength.level}`}>{strength.hint}</span>}
      />
      <TextInput
        id={`${props.prefix}-again`}
        label="New password again"
        type="password"
        value={props.again}
        onInput={props.onAgain}
        error={props.errors.again}
        autoComplete="new-password"
      />
    </>
  );
}
