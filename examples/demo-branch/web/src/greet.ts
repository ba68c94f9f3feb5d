export function greet(name: string): string {
  const trimmed = name.trim();
  if (trimmed.length === 0) {
    return "Hello, stranger!";
  }
  return `Hello, ${trimmed}!`;
}

export function shout(text: string): string {
  return text.toUpperCase();
}

export function farewell(name: string): string {
  const trimmed = name.trim();
  if (trimmed.length === 0) {
    return "Goodbye!";
  }
  return `Bye ${trimmed}`;
}
