// Number fields of every form: what a field holds as typed, what it shows, and the numbers that are
// not whole numbers within the range their field takes. A field left empty is no number: it is
// refused with its range like one out of it, never sent as some other number.

/** The whole numbers a field takes, and the text key of the field's label that names it. */
export interface NumberRange {
  min: number;
  max: number;
  labelKey: string;
}

export interface RangeProblem<F extends string = string> {
  field: F;
  labelKey: string;
  min: number;
  max: number;
}

/**
 * A number field's value as typed, kept to be judged: an empty field (a number input also reads
 * empty while what it holds is no number) is NaN, which no range takes, so it is refused and never
 * saved as some other number.
 */
export function numberField(text: string): number {
  return text.trim() === "" ? Number.NaN : Number(text);
}

/** What a number field shows: nothing for a value that is no number. */
export function numberShown(n: number): string {
  return Number.isNaN(n) ? "" : String(n);
}

/** The fields among `fields` (all of `ranges` by default) whose value is not a whole number within its range, in that order. */
export function outOfRange<F extends string>(
  values: NoInfer<Partial<Record<F, unknown>>>,
  ranges: Record<F, NumberRange>,
  fields: readonly F[] = Object.keys(ranges) as F[],
): RangeProblem<F>[] {
  return fields
    .filter((f) => {
      const n = values[f];
      return !(typeof n === "number" && Number.isInteger(n) && n >= ranges[f].min && n <= ranges[f].max);
    })
    .map((f) => ({ field: f, labelKey: ranges[f].labelKey, min: ranges[f].min, max: ranges[f].max }));
}
