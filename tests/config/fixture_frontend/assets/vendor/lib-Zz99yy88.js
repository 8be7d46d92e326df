export function lib(x) { return x * 2; }
