// Unsaved changes: every form with changes registers here while it has them, and the page
// asks before anything would throw them away (another screen, Back, reload, log-out).

import { useLayoutEffect } from 'preact/hooks';
import { confirmAction } from './components';

const unsaved = new Set<symbol>();

export const hasUnsaved = (): boolean => unsaved.size > 0;

/**
 * Marks the calling form as holding changes while `on` is true. Registered with the render
 * that shows the changes, not after the next paint: a reload in between would go unwarned.
 */
export function useUnsaved(on: boolean): void {
  useLayoutEffect(() => {
    if (!on) return;
    const key = Symbol('unsaved');
    unsaved.add(key);
    return () => {
      unsaved.delete(key);
    };
  }, [on]);
}

/** After a save that moves to another screen: its changes are no longer unsaved. */
export function forgetUnsaved(): void {
  unsaved.clear();
}

/** True when nothing is unsaved, or the person chose to drop the changes. */
export function leaveOk(what = 'Leave'): Promise<boolean> {
  if (!hasUnsaved()) return Promise.resolve(true);
  return confirmAction({
    title: `${what} without saving?`,
    body: 'A form on this screen has changes that are not saved yet. They are lost if you go on.',
    confirm: `${what} without saving`,
    danger: true,
  });
}
