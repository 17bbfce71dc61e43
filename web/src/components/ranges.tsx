// What a form says of its numbers out of range, in the page's words: the text naming a field and
// its range, the whole list for the message line, and the line beside each field.
import type { RangeProblem } from "../lib/numbers";

type Translate = (key: string, params?: Record<string, unknown>) => string;

export function rangeText(t: Translate, p: RangeProblem): string {
  return t("settings.out_of_range", { field: t(p.labelKey), min: p.min, max: p.max });
}

export function rangeLines<F extends string>(t: Translate, problems: RangeProblem<F>[]) {
  const find = (f: F) => problems.find((p) => p.field === f);
  return {
    /** Every field out of its range, as the message line names them. */
    all: () => problems.map((p) => rangeText(t, p)).join(" "),
    invalid: (f: F) => find(f) !== undefined,
    line: (f: F) => {
      const p = find(f);
      return p && <span class="error-line field-error" data-invalid={f}>{rangeText(t, p)}</span>;
    },
  };
}
