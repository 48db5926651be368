// Validates OpenAPI documents with @apidevtools/swagger-parser: node validate_openapi.js FILE...
// Prints one line per refused document and exits 1 when any is refused.
const SwaggerParser = require('@apidevtools/swagger-parser');

(async () => {
  let refused = 0;
  for (const file of process.argv.slice(2)) {
    try {
      await SwaggerParser.validate(file);
    } catch (e) {
      console.error(`${file}: ${e.message}`);
      refused++;
    }
  }
  process.exit(refused ? 1 : 0);
})();
