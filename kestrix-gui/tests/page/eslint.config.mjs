// Lint of the page's modules (kestrix-gui/ui): the recommended rules and a few
// that catch what the type check does not. Run from kestrix-gui (check.sh).
import js from '@eslint/js';
import globals from 'globals';

export default [
  { ignores: ['tests/**'] },
  {
    files: ['ui/**/*.js'],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'module',
      globals: { ...globals.browser },
    },
    linterOptions: { reportUnusedDisableDirectives: 'error' },
    rules: {
      ...js.configs.recommended.rules,
      eqeqeq: ['error', 'always'],
      'no-var': 'error',
      'prefer-const': 'error',
      'no-implicit-globals': 'error',
      'no-unused-vars': ['error', { args: 'after-used', caughtErrors: 'none' }],
      'no-shadow': 'error',
      'no-eval': 'error',
      'no-implied-eval': 'error',
      'no-new-func': 'error',
      // Relay texts reach the page: text nodes only, never markup.
      'no-restricted-properties': ['error',
        { property: 'innerHTML', message: 'write text with textContent' },
        { property: 'outerHTML', message: 'write text with textContent' },
        { property: 'insertAdjacentHTML', message: 'write text with textContent' }],
    },
  },
];
