// The rules of the vault screen: how entries and their use read.
export function when(iso: string | null): string {
  if (!iso) return "never";
  const d = new Date(iso.includes("T") ? iso : iso.replace(" ", "T") + "Z");
  return Number.isNaN(d.getTime()) ? iso : d.toLocaleString();
}

export function useText(count: number): string {
  return count === 1 ? "once" : `${count} times`;
}
