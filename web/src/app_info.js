// The application's display name, as shown in titles and the wordmark.
export const APP_NAME = 'Pilvar'
// First syllable and the rest, for the two-tone wordmark.
export const APP_NAME_SYLLABLES = ['Pil', 'var']
