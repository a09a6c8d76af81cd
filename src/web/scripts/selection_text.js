// The page's selected text, as the script's value.
String(window.getSelection ? window.getSelection() : '')
