console.log("app");
export const answer = 42;
