// @vitest-environment happy-dom
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { hasUnsaved, leaveOk, useUnsaved } from '../src/ui/guard';

function Form({ changed }: { changed: boolean }) {
  useUnsaved(changed);
  return <form />;
}

describe('unsaved changes', () => {
  const root = document.createElement('div');
  afterEach(() => {
    act(() => render(null, root));
    vi.restoreAllMocks();
  });

  it('counts a form while it has changes, and no longer once it is saved or gone', () => {
    act(() => render(<Form changed={false} />, root));
    expect(hasUnsaved()).toBe(false);
    act(() => render(<Form changed />, root));
    expect(hasUnsaved()).toBe(true);
    act(() => render(<Form changed={false} />, root));
    expect(hasUnsaved()).toBe(false);
    act(() => render(<Form changed />, root));
    act(() => render(null, root));
    expect(hasUnsaved()).toBe(false);
  });

  it('lets the person leave at once when nothing is unsaved, and asks otherwise', async () => {
    const ask = vi.spyOn(window, 'confirm').mockReturnValue(false);
    expect(await leaveOk()).toBe(true);
    expect(ask).not.toHaveBeenCalled();
    act(() => render(<Form changed />, root));
    expect(await leaveOk()).toBe(false);
    expect(ask).toHaveBeenCalledWith('Leave without saving?');
    ask.mockReturnValue(true);
    expect(await leaveOk('Log out')).toBe(true);
    expect(ask).toHaveBeenLastCalledWith('Log out without saving?');
  });
});
